// Stacks of every live thread of the process, taken by a signal that each thread
// answers by walking its own stack (libunwind, or glibc's backtrace without it).
// Symbols come from the dynamic symbol table (the program exports its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ordanix::shell {

struct ThreadStack {
  pid_t tid = 0;
  std::string name;                // the thread's name (/proc/self/task/<tid>/comm)
  std::vector<std::uintptr_t> pcs;  // innermost first; empty when the thread did not answer
  bool answered = false;
  std::string missing;              // why there is no stack, when not answered
};

// The signal the walker sends; threads that block it are reported without a stack.
int StackSignal();

// Every thread of the process, each given `perThread` to answer.
Result<std::vector<ThreadStack>> CollectThreadStacks(const std::vector<pid_t>& only = {},
                                                     std::chrono::milliseconds perThread = std::chrono::milliseconds(500));

// The ids of the live threads of this process.
std::vector<pid_t> ThreadIds();

// "name+0xoff" for a program address, or "" when no symbol covers it. Return
// addresses (every frame but the innermost) are looked up one byte earlier.
std::string SymbolName(std::uintptr_t pc, bool returnAddress);

// The demangled name of the function holding `pc` exactly, or "".
std::string FunctionName(std::uintptr_t pc);

// Text of one stack: "thread <tid> "<name>":" and one "#i 0x... symbol" line per frame.
std::string FormatStack(const ThreadStack& stack);

}  // namespace ordanix::shell
