// The orvane command: performance analysis of Linux processes.
#include <cstdio>

#include "OVCommands.h"

int main(int argc, char** argv) {
    CLI::App app{"orvane: stackshots, symbols and hang reports of Linux processes"};
    app.require_subcommand(1);
    OVCommandContext ctx;
    registerStackshotCommands(app, ctx);
    registerReportCommand(app, ctx);
    registerSymbolicateCommand(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 1 with CLI11's one-line message; --help exits 0.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 1;
    }
    return ctx.exitStatus;
}
