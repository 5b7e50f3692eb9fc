/*
 * Keeps unowned, unsynchronised views of the arguments in globals, so both must outlive every
 * reader.
 */
#include "cmd/ketctl/commands.h"

namespace ketctl::cmd {

namespace {
std::span<char*> g_args;
std::vector<std::string>* g_copy = nullptr;
}  // namespace

void SetProcessArgs(int argc, char** argv) {
  // A zero argc or null argv gives an empty span, never one over null.
  g_args = argc > 0 && argv != nullptr ? std::span<char*>(argv, static_cast<std::size_t>(argc))
                                       : std::span<char*>();
}

std::span<char*> ProcessArgs() { return g_args; }

void SetArgumentCopy(std::vector<std::string>* args) { g_copy = args; }
std::vector<std::string>* ArgumentCopy() { return g_copy; }

}  // namespace ketctl::cmd
