// ShellHandle lives in the bottom layer (core/); this name is kept for the tests' fakes.
#pragma once

#include "core/shell_handle.hpp"
