#include "batch/mask_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"

namespace vesk::detail {

namespace {

bool fail(Error& error, const ErrorKind kind, std::string message, const std::string& path,
          const int systemError = 0) {
    error = Error{kind, systemError, std::move(message), path};
    return false;
}

// Opened only once it is known to be a regular file, so that a FIFO or a
// device named as a mask is never waited for.
bool checkReadable(const std::string& path, Error& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT)
            return fail(error, ErrorKind::UnreadableFile, "Error : no mask " + path, path, code);
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path, code);
    }
    if (!S_ISREG(st.st_mode))
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path,
                    S_ISDIR(st.st_mode)    ? EISDIR
                    : S_ISFIFO(st.st_mode) ? ESPIPE
                                           : ENODEV);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(error, ErrorKind::UnreadableFile, "Error while opening the mask " + path, path,
                    errno != 0 ? errno : EACCES);
    return true;
}

// The channels that say inside or outside: every one but an alpha channel.
int colourChannels(const int channels) { return channels == 2 || channels == 4 ? channels - 1 : channels; }

template <typename Channel>
void markInside(const cv::Mat& image, std::vector<std::uint8_t>& inside) {
    const int channels = image.channels();
    const int colour = colourChannels(channels);
    std::size_t i = 0;
    for (int y = 0; y < image.rows; y++) {
        const Channel* row = image.ptr<Channel>(y);
        for (int x = 0; x < image.cols; x++, i++) {
            const Channel* pixel = row + static_cast<std::size_t>(x) * channels;
            bool any = false;
            for (int c = 0; c < colour; c++) any = any || pixel[c] != 0;
            inside[i] = any ? 1 : 0;
        }
    }
}

}  // namespace

std::string maskFilePath(const std::string& maskDir, const std::string& relativeBase) {
    if (maskDir.empty()) return relativeBase + ".png";
    return maskDir + (maskDir.back() == '/' ? "" : "/") + relativeBase + ".png";
}

bool readMaskFile(const std::string& path, ToolJob::Mask& mask, Error& error) {
    if (!checkReadable(path, error)) return false;
    try {
        std::vector<std::string>
            decoderLines;  // kept from standard error; an undecodable mask says so itself
        const cv::Mat image = codecs::imread(path, cv::IMREAD_UNCHANGED, decoderLines);
        if (image.empty())
            return fail(error, ErrorKind::NotAnImage, "Error : the mask " + path + " is no PNG image", path);
        if (image.depth() != CV_8U && image.depth() != CV_16U)
            return fail(error, ErrorKind::UnsupportedFormat,
                        "Error : the mask " + path + " is not of 8 or 16 bits a channel", path);
        mask.file = path;
        mask.width = image.cols;
        mask.height = image.rows;
        mask.inside.assign(static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows), 0);
        if (image.depth() == CV_8U)
            markInside<std::uint8_t>(image, mask.inside);
        else
            markInside<std::uint16_t>(image, mask.inside);
        return true;
    } catch (const cv::Exception& e) {
        return fail(error, ErrorKind::DecoderFailed, "Error : imaging library: " + e.err, path);
    } catch (const std::bad_alloc&) {
        return fail(error, ErrorKind::OutOfMemory, "Error : not enough memory for the mask " + path, path);
    }
}

}  // namespace vesk::detail
