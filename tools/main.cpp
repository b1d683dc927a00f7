// The orvane command: performance analysis of Linux processes.
#include <cstdio>

#include "OVCommands.h"

int main(int argc, char** argv) {
    CLI::App app{"orvane: stackshots, symbols and hang reports of Linux processes"};
    app.require_subcommand(1);
    OVCommandContext ctx;
    registerStackshotCommands(app, ctx);
    registerSymbolicateCommand(app, ctx);
    registerSampleCommand(app, ctx);
    registerReportCommand(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help prints the usage and exits 0; a usage error is one line on
        // standard error and exit status 1.
        if (e.get_exit_code() == 0) return app.exit(e);
        fprintf(stderr, "orvane: %s (see --help)\n", e.what());
        return 1;
    }
    return ctx.exitStatus;
}
