#include "common/log.h"

#include <exception>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

namespace talvern::log {

void current_exception(const char* signature) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            error("{}: {}", signature, e.what());
        } catch (const boost::exception& e) {
            error("{}: {}", signature, boost::diagnostic_information(e));
        } catch (...) {
            error("{}: unknown exception", signature);
        }
    } catch (...) {
        // Building the report itself failed (memory): nothing more can be said.
    }
}

}  // namespace talvern::log
