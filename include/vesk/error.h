// What kind of failure a function that reports by result met, beside the one
// line the tool prints for it: callers decide by the kind (which exception to
// raise, which exit status to give, whether a reason goes beside the line)
// and show the message as it stands.
#pragma once

#include <string>

namespace vesk {

enum class ErrorKind {
    None,               // no failure
    UnreadableFile,     // a file could not be opened or read: missing, a directory, no permission
    NotAnImage,         // a file was read but no decoder makes an image of it (an empty file, text)
    UnsupportedFormat,  // an image in a form the tool refuses: a DICOM file, a channel count it does not take
    DecoderFailed,      // the imaging library failed while decoding
    ImageTooLarge,      // the memory rule (vesk/memory.h) refuses the image
    OutOfMemory,        // an allocation failed
    BadArgument,        // a value the caller gave is out of range, e.g. fewer than 1 superpixel
    SaveFailed,         // an output could not be written (or encoded)
    Other,              // anything else; the message says what
};

struct Error {
    ErrorKind kind = ErrorKind::None;
    // The errno value the system gave for the failure (of an open, a read, a
    // write or a rename); 0 where it gave none.
    int systemError = 0;
    // The tool's line for it, without line end, e.g. "Error while opening PATH".
    std::string message;
    // The file the failure concerns, when one does (the input that could not
    // be read, the output that could not be saved); empty otherwise.
    std::string path;
};

}  // namespace vesk
