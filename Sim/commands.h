// The subcommands of kvmd-sim. Each adds itself to the command line and, when chosen, runs
// with the common options and fills the report; bad input throws BadInput.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

#include "report.h"

namespace kvmdsim {

using CommandRun = std::function<void(const CommonOptions&, Report&)>;

// Each returns the run function of the subcommand it added to `app`.
CommandRun AddDemoCommand(CLI::App& app);
CommandRun AddSettingsCommand(CLI::App& app);
CommandRun AddPlayCommand(CLI::App& app);
CommandRun AddMonitorCommand(CLI::App& app);
CommandRun AddStressCommand(CLI::App& app);

}  // namespace kvmdsim
