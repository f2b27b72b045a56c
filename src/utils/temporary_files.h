// The temporary files the outputs are written to before they are renamed
// into place (PendingFile, vesk/utils.h): their names, and the removal of
// those that a run ended by SIGKILL or a power cut left behind.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::detail {

// ".vesk-tmp-" followed by six letters or digits, in the target's directory.
constexpr const char* kTemporaryPrefix = ".vesk-tmp-";
constexpr std::size_t kTemporaryTailLength = 6;

bool isTemporaryFileName(const std::string& name);

// Removes the files of the temporary pattern in directory (the current one
// when empty) that no live writer holds: every writer keeps its temporary
// file locked until it is renamed or removed, so one whose lock can be taken
// is left from a run that ended. Nothing else is touched, nor a symbolic
// link, nor anything below. The count removed; 0 when the directory cannot
// be read.
std::size_t removeStaleTemporaryFiles(const std::string& directory);

}  // namespace vesk::detail
