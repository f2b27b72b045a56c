#include "codecs/codecs.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codecs/codecs_module.h"
#include "codecs/standard_error_capture.h"

// The build names the module's file and the install's library folder.
#if !defined(VESK_CODECS_MODULE_FILE) || !defined(VESK_INSTALL_LIBDIR) || !defined(VESK_INSTALL_FULL_LIBDIR)
#error "the build defines VESK_CODECS_MODULE_FILE, VESK_INSTALL_LIBDIR and VESK_INSTALL_FULL_LIBDIR"
#endif

namespace {

constexpr const char* kModuleFile = VESK_CODECS_MODULE_FILE;
// Names the one module file to load instead of searching for it.
constexpr const char* kModuleVariable = "VESK_CODECS_MODULE";

struct LoadedCodecs {
    const vesk::detail::CodecsTable* table = nullptr;
    std::string failure;  // why no module could be loaded
};

std::string directoryOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The object that holds this code: the program itself when the library is
// linked in statically, otherwise libvesk.so; the Python extension in either case.
const link_map* ownObject() {
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ownObject), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return map;
}

bool isMainProgram(const link_map& object) { return object.l_name == nullptr || object.l_name[0] == '\0'; }

// Its file, symbolic links resolved; dladdr names the main program only by its argv[0].
std::string fileOf(const link_map& object) {
    const std::string name = isMainProgram(object) ? "/proc/self/exe" : object.l_name;
    char resolved[PATH_MAX];
    return realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : name;
}

// The folders the dynamic loader searches for a library this object needs:
// its run path ($ORIGIN expanded), LD_LIBRARY_PATH and the system's folders.
// Searched here, not by dlopen of the bare name, which takes the run path of
// its caller: under the sanitizers that is their runtime, not this object.
std::vector<std::string> searchPathOf(const link_map& object) {
    void* const handle =
        isMainProgram(object) ? dlopen(nullptr, RTLD_LAZY) : dlopen(object.l_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    std::vector<std::string> folders;
    Dl_serinfo size;
    if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0) {
        // Dl_serinfo ends in an array of its own sizing; the buffer is aligned for it.
        std::vector<Dl_serinfo> buffer(size.dls_size / sizeof(Dl_serinfo) + 1);
        Dl_serinfo* const info = buffer.data();
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(handle, RTLD_DI_SERINFO, info) == 0)
            for (unsigned int i = 0; i < info->dls_cnt; i++) folders.push_back(info->dls_serpath[i].dls_name);
    }
    dlclose(handle);
    return folders;
}

// Where the module may be, in order: beside the library's own code (the build
// tree's programs at its top, an installed libvesk.so, the Python package),
// in the library folder beside an installed program's bin/, in the folders
// the dynamic loader would search for the object's own libraries (its run
// path, which the build tree and the installed package give their programs,
// then LD_LIBRARY_PATH and the system's folders), by its bare name (the
// loader's cache), and last in the library folder the build was configured
// to install into.
std::vector<std::string> candidateFiles() {
    std::vector<std::string> files;
    if (const link_map* const own = ownObject()) {
        const std::string folder = directoryOf(fileOf(*own));
        files.push_back(folder + "/" + kModuleFile);
        if (VESK_INSTALL_LIBDIR[0] != '/')
            files.push_back(folder + "/../" + VESK_INSTALL_LIBDIR + "/" + kModuleFile);
        for (const std::string& searched : searchPathOf(*own)) files.push_back(searched + "/" + kModuleFile);
    }
    files.push_back(kModuleFile);
    files.push_back(std::string(VESK_INSTALL_FULL_LIBDIR) + "/" + kModuleFile);
    return files;
}

std::string lastLoaderError(const std::string& file) {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : file + ": cannot be loaded";
}

// Null with the reason when the file is no module this library can use. The
// module binds its own references at load (it is linked with -z now), which
// is what a call could otherwise miss; RTLD_LOCAL keeps the codecs' symbols
// out of everything loaded later.
const vesk::detail::CodecsTable* openModule(const std::string& file, std::string& reason) {
    void* const handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        reason = lastLoaderError(file);
        return nullptr;
    }
    using TableFunction = const vesk::detail::CodecsTable* (*)();
    dlerror();
    void* const symbol = dlsym(handle, VESK_CODECS_TABLE_SYMBOL);
    const vesk::detail::CodecsTable* const table =
        symbol != nullptr ? reinterpret_cast<TableFunction>(symbol)() : nullptr;
    if (table == nullptr) {
        reason = file + ": not a vesk codecs module";
    } else if (table->interfaceVersion != vesk::detail::kCodecsInterfaceVersion) {
        reason = file + ": codecs module of interface " + std::to_string(table->interfaceVersion) +
                 ", this library needs " + std::to_string(vesk::detail::kCodecsInterfaceVersion);
    } else if (std::strcmp(table->imagingLibraryVersion, CV_VERSION) != 0) {
        reason = file + ": codecs module built for OpenCV " + table->imagingLibraryVersion +
                 ", this library for " CV_VERSION;
    } else {
        return table;
    }
    dlclose(handle);
    return nullptr;
}

bool fileExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

const char* chosenFile() {
    const char* chosen = std::getenv(kModuleVariable);
    return chosen != nullptr && chosen[0] != '\0' ? chosen : nullptr;
}

LoadedCodecs loadCodecs() {
    const char* const chosenPath = chosenFile();
    const bool chosen = chosenPath != nullptr;
    const std::vector<std::string> files = chosen ? std::vector<std::string>{chosenPath} : candidateFiles();
    LoadedCodecs loaded;
    std::string notFound;
    for (const std::string& file : files) {
        const bool searched = file.find('/') == std::string::npos;
        if (!chosen && !searched && !fileExists(file)) continue;
        std::string reason;
        loaded.table = openModule(file, reason);
        if (loaded.table != nullptr) return loaded;
        // A module that is there but unusable says more than one not found.
        if (searched && !chosen) {
            notFound = reason;
        } else if (loaded.failure.empty()) {
            loaded.failure = reason;
        }
    }
    if (loaded.failure.empty()) loaded.failure = notFound;
    return loaded;
}

const vesk::detail::CodecsTable& loadedTable() {
    // Loaded once for the whole process, on first use (the local's
    // initialisation is thread-safe), and never unloaded: images the codecs
    // made may outlive any caller. A failure stays the answer for the process.
    static const LoadedCodecs loaded = loadCodecs();
    if (loaded.table == nullptr)
        throw cv::Exception(cv::Error::StsError, loaded.failure, "vesk::codecs", "codecs.cpp", __LINE__);
    return *loaded.table;
}

}  // namespace

namespace vesk::detail::codecs {

cv::Mat imread(const std::string& path, const int flags) { return loadedTable().read(path, flags); }

cv::Mat imread(const std::string& path, const int flags, std::vector<std::string>& messages) {
    const vesk::detail::CodecsTable& table = loadedTable();
    vesk::detail::StandardErrorCapture capture;
    try {
        cv::Mat image = table.read(path, flags);
        messages = capture.lines();
        return image;
    } catch (...) {
        messages = capture.lines();
        throw;
    }
}

bool imencode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& encoded,
              const std::vector<int>& params) {
    return loadedTable().encode(extension, image, encoded, params);
}

}  // namespace vesk::detail::codecs
