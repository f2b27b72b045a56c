// What a rerun may take for done. Beside each image's outputs a small hidden
// record (".BASE.vesk-batch") names the options they were made with and the
// outputs written with them; an output counts as done only when the record
// names it under the run's options and the file is complete for the input's
// size, so damaged files, files of another origin and files made with other
// options are made again.
#pragma once

#include <string>
#include <vector>

#include "vesk/batch.h"

namespace vesk::detail {

// What an image's outputs are recorded under: the run's options, with the
// image's own count, and in a masked run its mask file ("PATH SIZE MTIME",
// the time of change in nanoseconds, or "PATH missing"), taken once before
// the image runs so that a mask changed since makes its outputs again.
struct RecordedOptions {
    BatchOptions options;
    std::string mask;
};

// The mask field of RecordedOptions for the file at path.
std::string maskIdentity(const std::string& path);

// Where the record of the outputs at outputBase lives: "out/sub/a" gives "out/sub/.a.vesk-batch".
std::string resumeRecordPath(const std::string& outputBase);

// True when every output the options ask for is recorded under these options
// and is whole: the label file and the NumPy array hold the input's
// width * height labels, every PNG is a whole container of the input's size
// (each chunk's CRC right, IEND last) and the text outputs have every line whole.
bool outputsDone(const RecordedOptions& recorded, const BatchItem& item);

// Before an image's outputs are written: a record of other options goes, so
// that an output replaced from now on is never taken for one of theirs.
void forgetOtherOptions(const RecordedOptions& recorded, const std::string& outputBase);

// After they are written: records the options with the outputs written now
// and those an earlier run of the same options wrote. A record that cannot
// be written only means a rerun makes these outputs again.
void recordOutputs(const RecordedOptions& recorded, const std::string& outputBase,
                   const std::vector<BatchOutput>& written);

}  // namespace vesk::detail
