// Turning the command line's inputs into the sorted list of images and the
// names their outputs get.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "batch/input_names.h"
#include "batch/input_refusal.h"
#include "batch/inputs.h"
#include "batch/volume_run.h"
#include "vesk/batch.h"
#include "vesk/utils.h"

namespace vesk {

namespace {

// What the imaging library decodes; a directory's other files are not images.
const char* const kImageExtensions[] = {"bmp",  "dib", "jpeg", "jpg", "jpe", "jp2", "png",
                                        "webp", "pbm", "pgm",  "ppm", "pxm", "pnm", "pfm",
                                        "sr",   "ras", "tiff", "tif", "exr", "hdr", "pic"};
// The images among this tool's own outputs, which a later run over the same
// folder must not take for inputs.
const BatchOutput kImageOutputs[] = {BatchOutput::Contours, BatchOutput::LabelsPng, BatchOutput::Mean,
                                     BatchOutput::LabelsTiff, BatchOutput::ContoursTiff};

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isOwnImageOutput(const std::string& name) {
    return std::any_of(std::begin(kImageOutputs), std::end(kImageOutputs),
                       [&](const BatchOutput output) { return endsWith(name, batchOutputSuffix(output)); });
}

// A volume run's own files that read as volumes: its labels and contours.
bool isOwnVolumeOutput(const std::string& name) {
    return endsWith(name, batchOutputSuffix(BatchOutput::Npy)) || endsWith(name, kVolumeContoursSuffix);
}

// index_files, or index-I-of-N_files of a shard's report.
bool isReportFolder(const std::string& name) {
    return name.compare(0, 5, "index") == 0 && endsWith(name, "_files");
}

// The file name without its extension, with '/' as the only separator: on
// a POSIX system a backslash is an ordinary character of a name.
std::string nameWithoutExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The path without empty and "." components ("./a.jpg", "a//b.jpg"), which
// name the same file; ".." is kept, as a symbolic link may stand before it.
std::string lexicallyNormal(const std::string& path) {
    std::string normal = !path.empty() && path[0] == '/' ? "/" : "";
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") {
            if (!normal.empty() && normal.back() != '/') normal += '/';
            normal += part;
        }
        begin = end + 1;
    }
    return normal.empty() ? "." : normal;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first;
    struct stat second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Two ways of naming one file ("a.jpg", "./a.jpg", an absolute path or a
// link to it) are one input when they write the same outputs.
bool sameInput(const BatchItem& a, const BatchItem& b) {
    return lexicallyNormal(a.path) == lexicallyNormal(b.path) || sameFile(a.path, b.path);
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

using FileId = std::pair<dev_t, ino_t>;

// "1 file", "2 files"; "1 sub-directory", "2 sub-directories".
std::string counted(const std::size_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); i++)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

// What the directories of one input held beside the images taken, for the
// line of an input that gave none.
struct LeftOut {
    std::map<std::string, std::size_t> byExtension;  // other files, by lower-cased extension ("" for none)
    std::size_t hidden = 0;
    std::size_t ownOutputs = 0;
    std::size_t subDirectories = 0;  // not searched, as the run is not recursive

    std::string describe() const {
        std::vector<std::string> parts;
        std::size_t skipped = 0;
        std::vector<std::string> formats;
        for (const auto& entry : byExtension) {
            skipped += entry.second;
            formats.push_back(entry.first.empty() ? "a name without an extension" : "." + entry.first);
        }
        if (skipped > 0)
            parts.push_back(
                counted(skipped, "file", "files") + " skipped: " + listed(formats) +
                (formats.size() == 1 ? " is not a supported format" : " are not supported formats"));
        if (hidden > 0) parts.push_back(counted(hidden, "hidden file", "hidden files") + " left out");
        if (ownOutputs > 0)
            parts.push_back(counted(ownOutputs, "output", "outputs") + " of an earlier run left out");
        if (subDirectories > 0)
            parts.push_back(counted(subDirectories, "sub-directory", "sub-directories") +
                            " not searched without --recursive");
        std::string text;
        for (const std::string& part : parts) text += (text.empty() ? " (" : "; ") + part;
        return text.empty() ? text : text + ")";
    }
};

// A path that does not exist is taken for a directory when it ends with a
// slash or its last name has no extension, as no image file is named so.
bool namesADirectory(const std::string& path) {
    if (!path.empty() && path.back() == '/') return true;
    return path.find('.', path.rfind('/') + 1) == std::string::npos;
}

struct DirectoryEntry {
    std::string name;
    unsigned char type;  // the listing's d_type: DT_DIR, DT_LNK, DT_UNKNOWN, ...
};

// Closes a descriptor at the end of its scope.
class Descriptor {
public:
    explicit Descriptor(const int fd) : m_fd(fd) {}
    ~Descriptor() { close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

private:
    const int m_fd;
};

// Opens the directory `name` in parentFd and lists it, sorted by name; the
// descriptor, or minus the errno. One that cannot be both read and searched
// is refused whole rather than entry by entry.
int openDirectory(const int parentFd, const std::string& name, std::vector<DirectoryEntry>& entries) {
    if (faccessat(parentFd, name.c_str(), R_OK | X_OK, 0) != 0) return -errno;
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The listing takes a descriptor of its own, so that fd outlives it.
    const int listingFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* const listing = listingFd >= 0 ? fdopendir(listingFd) : nullptr;
    if (listing == nullptr) {
        const int code = errno;
        if (listingFd >= 0) close(listingFd);
        close(fd);
        return -code;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.push_back({entryName, entry->d_type});
    }
    if (errno != 0) {
        const int code = errno;
        close(fd);
        return -code;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return fd;
}

class InputPlanner {
public:
    explicit InputPlanner(const BatchOptions& options) : m_options(options) {
        struct stat st;
        const std::string outputDir = options.outputDir.empty() ? "." : options.outputDir;
        if (stat(outputDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            m_outputDir = FileId(st.st_dev, st.st_ino);
            m_outputDirExists = true;
        }
    }

    void addArgument(const std::string& argument) {
        const std::size_t before = m_items.size();
        m_leftOut = LeftOut();
        if (argument.size() > 1 && argument[0] == '@') {
            addList(argument.substr(1));
            if (m_items.size() == before)
                m_withoutImages.push_back("no images in " + listName(argument.substr(1)));
            return;
        }
        refuseMissingDirectory(argument);
        addPath(argument);
        if (m_items.size() == before)
            m_withoutImages.push_back("no images in " + argument + m_leftOut.describe());
    }

    const std::vector<std::string>& withoutImages() const { return m_withoutImages; }

    std::vector<BatchItem> finish() {
        std::sort(m_items.begin(), m_items.end(), [](const BatchItem& a, const BatchItem& b) {
            return a.path != b.path ? a.path < b.path : a.outputBase < b.outputBase;
        });
        m_items.erase(std::unique(m_items.begin(), m_items.end(),
                                  [](const BatchItem& a, const BatchItem& b) {
                                      return a.path == b.path && a.outputBase == b.outputBase;
                                  }),
                      m_items.end());
        return withoutSameInputs();
    }

private:
    static std::string listName(const std::string& name) {
        return name == "-" ? "standard input" : "the list " + name;
    }

    // A directory that is not there is the command line's mistake, as a
    // list that is not there is, rather than one input's failure.
    static void refuseMissingDirectory(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return;
        const int systemError = errno;
        if ((systemError == ENOENT || systemError == ENOTDIR) && namesADirectory(path))
            throw detail::BatchInputRefusal(vesk::ErrorKind::UnreadableFile, systemError,
                                            "cannot read the input directory " + path);
    }

    void addList(const std::string& listName) {
        if (listName == "-") {
            readList(m_options.standardInput != nullptr ? *m_options.standardInput : std::cin,
                     "standard input");
            return;
        }
        errno = 0;
        std::ifstream list(listName);
        if (!list) throw unreadableList(listName, errno);
        readList(list, listName);
    }

    // A line starting with '#' is a comment ("./#name.jpg" is such a file).
    void readList(std::istream& list, const std::string& listName) {
        std::string line;
        std::size_t number = 0;
        while (std::getline(list, line)) {
            number++;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The system would take the path only up to its NUL.
            if (line.find('\0') != std::string::npos)
                throw detail::BatchInputRefusal(vesk::ErrorKind::BadArgument, 0,
                                                "line " + std::to_string(number) + " of " + listName +
                                                    " holds a NUL byte; a list has one path a line");
            if (!line.empty() && line[0] != '#') addPath(line);
        }
        if (list.bad()) throw unreadableList(listName, errno);
    }

    static detail::BatchInputRefusal unreadableList(const std::string& listName, const int systemError) {
        return detail::BatchInputRefusal(vesk::ErrorKind::UnreadableFile, systemError,
                                         "cannot read the input list " + listName);
    }

    void addPath(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Each directory once over the argument's walk, however many
            // links lead to it: a link back up the tree would otherwise be
            // followed forever, and links that meet again would multiply.
            std::set<FileId> visited;
            addDirectory(AT_FDCWD, path, path, std::string(), visited, false);
            return;
        }
        // Anything else, a missing file included, is run and fails on its own.
        addItem(path, nameWithoutExtension(path));
    }

    // The directory `name` in parentFd, found at `directory`. It is walked
    // through descriptors, so that a tree deeper than PATH_MAX is walked whole.
    void addDirectory(const int parentFd, const std::string& name, const std::string& directory,
                      const std::string& subPath, std::set<FileId>& visited, bool insideOutput) {
        std::vector<DirectoryEntry> entries;
        const int fd = openDirectory(parentFd, name, entries);
        if (fd < 0) {
            addUnreadableDirectory(directory, -fd);
            return;
        }
        const Descriptor closer(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            addUnreadableDirectory(directory, errno);
            return;
        }
        const FileId id(st.st_dev, st.st_ino);
        if (!visited.insert(id).second) return;
        insideOutput = insideOutput || (m_outputDirExists && id == m_outputDir);

        for (const DirectoryEntry& entry : entries) {
            const std::string& entryName = entry.name;
            if (entryName.empty()) continue;
            if (entryName[0] == '.') {
                m_leftOut.hidden++;
                continue;
            }
            const std::string path = joinPath(directory, entryName);
            const bool ownOutput = insideOutput && (m_options.volume ? isOwnVolumeOutput(entryName)
                                                                     : isOwnImageOutput(entryName));
            const bool image = (m_options.volume ? detail::hasVolumeExtension(entryName)
                                                 : detail::hasImageExtension(entryName)) &&
                               !ownOutput;
            struct stat entryStatus;
            if (fstatat(fd, entryName.c_str(), &entryStatus, 0) != 0) {
                // A dangling link or a name the system cannot follow: an
                // image's name gets its failed row, a directory's too.
                const int code = errno;
                if (image) {
                    addUnreadable(path, systemWords(code), code);
                } else if (m_options.recursive && entry.type == DT_DIR) {
                    addUnreadableDirectory(path, code);
                }
                continue;
            }
            if (S_ISDIR(entryStatus.st_mode)) {
                // The report's folders (vesk/report.h) hold its pictures, not inputs.
                if (m_outputDirExists && id == m_outputDir && isReportFolder(entryName)) continue;
                if (m_options.recursive) {
                    addDirectory(fd, entryName, path, subPath + entryName + "/", visited, insideOutput);
                } else {
                    m_leftOut.subDirectories++;
                }
            } else if (image) {
                addItem(path, subPath + nameWithoutExtension(entryName));
            } else if (ownOutput) {
                m_leftOut.ownOutputs++;
            } else {
                m_leftOut.byExtension[detail::lowercaseExtension(entryName)]++;
            }
        }
    }

    // The system's words for an errno, as the line of an item that failed
    // before it could run: its path is named beside it.
    static std::string systemWords(const int code) {
        return std::error_code(code, std::generic_category()).message();
    }

    void addUnreadableDirectory(const std::string& directory, const int code) {
        addUnreadable(directory, "cannot read the directory", code);
    }

    // An entry the walk found but cannot open: a failed row with its cause.
    void addUnreadable(const std::string& path, std::string error, const int code) {
        BatchItem failed;
        failed.path = path;
        failed.error = std::move(error);
        failed.errorKind = vesk::ErrorKind::UnreadableFile;
        failed.systemError = code;
        m_items.push_back(std::move(failed));
    }

    void addItem(const std::string& path, const std::string& relativeBase) {
        BatchItem item;
        item.path = path;
        item.outputBase = joinPath(m_options.outputDir, relativeBase);
        item.relativeBase = relativeBase;
        m_items.push_back(std::move(item));
    }

    // The sorted items with every later way of naming an input left out;
    // throws for two inputs that would write the same outputs. An empty
    // base (an input named ".png") is a base like any other.
    std::vector<BatchItem> withoutSameInputs() {
        std::map<std::string, const BatchItem*> byBase;
        std::vector<BatchItem> kept;
        for (BatchItem& item : m_items) {
            if (item.error.empty()) {
                const auto inserted = byBase.emplace(item.outputBase, &item);
                if (!inserted.second) {
                    if (sameInput(*inserted.first->second, item)) continue;
                    throw detail::BatchInputRefusal(vesk::ErrorKind::BadArgument, 0,
                                                    "inputs " + inserted.first->second->path + " and " +
                                                        item.path + " would both write " + item.outputBase +
                                                        batchOutputSuffix(firstOutput()));
                }
            }
            kept.push_back(item);
        }
        return kept;
    }

    BatchOutput firstOutput() const {
        return m_options.outputs.empty() ? BatchOutput::Contours : m_options.outputs.front();
    }

    const BatchOptions& m_options;
    FileId m_outputDir{};
    bool m_outputDirExists = false;
    std::vector<BatchItem> m_items;
    LeftOut m_leftOut;
    std::vector<std::string> m_withoutImages;
};

}  // namespace

std::string detail::lowercaseExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool detail::hasImageExtension(const std::string& name) {
    const std::string extension = lowercaseExtension(name);
    return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                       [&](const char* known) { return extension == known; });
}

detail::PlannedInputs detail::planInputs(const BatchOptions& options) {
    InputPlanner planner(options);
    for (const std::string& input : options.inputs) planner.addArgument(input);
    PlannedInputs planned;
    planned.items = planner.finish();
    planned.withoutImages = planner.withoutImages();
    return planned;
}

std::vector<BatchItem> planBatchInputs(const BatchOptions& options) {
    return detail::planInputs(options).items;
}

}  // namespace vesk
