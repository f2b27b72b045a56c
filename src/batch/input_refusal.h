// The refusal of a batch's inputs as planBatchInputs throws it: still a
// std::invalid_argument, as documented, with the kind of the failure and the
// errno of an input list that could not be read, for the run's report.
#pragma once

#include <stdexcept>
#include <string>

#include "vesk/error.h"

namespace vesk::detail {

class BatchInputRefusal : public std::invalid_argument {
public:
    BatchInputRefusal(const vesk::ErrorKind kind, const int systemError, const std::string& message)
        : std::invalid_argument(message), m_kind(kind), m_systemError(systemError) {}
    vesk::ErrorKind kind() const { return m_kind; }
    int systemError() const { return m_systemError; }

private:
    vesk::ErrorKind m_kind;
    int m_systemError;
};

}  // namespace vesk::detail
