#include "OVCommands.h"

void registerStackshotCommands(CLI::App& app, OVCommandContext& ctx) {
    auto* stackshot = app.add_subcommand("stackshot", "Take or inspect raw stackshot buffers");
    stackshot->require_subcommand(1);
    auto* show = stackshot->add_subcommand("show", "Print what a raw stackshot buffer holds");
    static std::string file;
    static bool json = false;
    show->add_option("FILE", file, "Raw stackshot buffer")->required();
    show->add_flag("--json", json, "One JSON document for tools");
    show->callback([&ctx] { ctx.exitStatus = 1; });
}
