#include <cstdlib>
#include <exception>
#include <string>

#include <google/protobuf/stubs/common.h>
#include <boost/lexical_cast.hpp>

#include "daemon/descriptor_reserve.h"
#include "daemon/inventory.h"
#include "error.pb.h"
#include "framework/error.h"
#include "framework/exit.h"
#include "framework/log.h"
#include "framework/memory_release.h"
#include "framework/standalone.h"

int main(int argc, char** argv) {
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    try {
        // A peer that goes away while we write must show up as an error on that socket, not end
        // the process.
        cf_ignore_sigpipe();
        // Every descriptor the system allows: connections take one each, and the listeners
        // keep a reserve for the store.
        ty::raise_descriptor_limit();
        cf_release_large_blocks_at_once();
        const char* monitor = std::getenv("COM_ORVAN_MONITOR");
        if (!monitor) {
            cf_run_standalone("orvan-tallyd", TALLYD_VERSION, argc, argv);
            cf_exit_with_status(ov::EC_OK);
        }
        // A negative number passes here and fails when the link adopts it.
        const int fd = boost::lexical_cast<int>(std::string(monitor));
        {
            // Destroyed before any status is reported: its destructor
            // removes the socket files and joins the database worker.
            ty::inventory_t inventory;
            inventory.run(fd);
        }
        cf_exit_with_status(ov::EC_OK);
    } catch (const std::exception& e) {
        CF_LOG(cf_log_error, cf_exception_text(e));
        cf_exit_with_status(cf_exception_error_code_value(e));
    } catch (ov::ErrorCode status) {
        cf_exit_with_status(status);
    }
}
