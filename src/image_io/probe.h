// The header probes of the image formats the tool reads: the declared size
// (vesk/image_io.h: readDeclaredImageSize) and the DICOM signature.
#pragma once

#include "vesk/image_io.h"
