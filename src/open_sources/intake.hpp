// The routes by which sources reach the open-source queue, as the shell and the set-up step
// call them. Each route normalises and queues its items with enqueue (one event at most per
// call). All functions may be called from any thread and never fail.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shell_handle.hpp"
#include "open_sources/open_sources.hpp"

namespace velmora::open_sources {

// The process's working directory, or nothing when it cannot be read.
std::optional<std::filesystem::path> current_dir();

// Start-up, command line: `args` are the process's arguments without the program path;
// `cwd` is current_dir() read at start-up.
void from_launch_arguments(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> args,
                           const std::optional<std::filesystem::path>& cwd);

// Set-up steps 2 to 4: reads the working directory, queues `args` (the process's arguments
// without the program path) with it, then `launch_urls` (the URLs the desktop launched us with)
// without one.
void from_startup(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> args,
                  std::span<const std::string> launch_urls);

// URLs that the desktop opened with us (at launch or while running), as texts. Each is queued
// in its serialised form; texts that do not parse as absolute URLs are dropped.
void from_opened_urls(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> urls);

// The deep-link notification: `payload` must be a JSON array of URL texts; anything else
// (unreadable JSON, another type, non-string elements) is ignored as a whole.
void from_opened_urls_payload(OpenSourceState& state, ShellHandle& shell, std::string_view payload);

// Second launch: `argv` is the second process's full argument list, program path included;
// arguments that begin with "magnet:" (bytes as written) are left out; `cwd` is the working
// directory forwarded from it.
void from_second_launch(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> argv,
                        const std::optional<std::filesystem::path>& cwd);

// What the single-instance listener calls on Linux. The desktop entry hands every opened link
// and document to a new process as arguments (Exec=… %U), so a forwarded launch carries both
// the desktop's opened URLs and a command line: its "magnet:" arguments are taken as opened
// URLs (serialised form), the rest as the second launch's command line. One enqueue, so at
// most one event.
void from_forwarded_launch(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> argv,
                           const std::optional<std::filesystem::path>& cwd);

}  // namespace velmora::open_sources
