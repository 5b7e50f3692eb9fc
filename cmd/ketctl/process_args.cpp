#include "cmd/ketctl/commands.h"

namespace ketctl::cmd {

namespace {
std::span<char*> g_args;
}  // namespace

void SetProcessArgs(int argc, char** argv) {
  g_args = argc > 0 && argv != nullptr ? std::span<char*>(argv, static_cast<std::size_t>(argc))
                                       : std::span<char*>();
}

std::span<char*> ProcessArgs() { return g_args; }

}  // namespace ketctl::cmd
