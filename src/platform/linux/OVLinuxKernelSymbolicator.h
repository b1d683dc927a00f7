// The symbolicator of the running kernel: one owner for the kernel image and
// one per loaded module, with symbols from /proc/kallsyms (each extending to
// the next symbol) and build-ids from /sys/kernel/notes and
// /sys/module/NAME/notes.
#pragma once

#include <memory>
#include <string_view>

#include "platform/OVSymbolicationService.h"

class OVLinuxKernelSymbolicator {
public:
    // Null when the kernel's symbols cannot be read, or all their addresses
    // are hidden (kptr_restrict without privilege shows zeros).
    static OVSymbolicatorRef create();

    // The same from given texts, for tests: kallsyms lines and the raw notes
    // of the kernel image.
    static OVSymbolicatorRef createFromText(std::string_view kallsyms, std::string_view kernelNotes,
                                            const std::string& moduleNotesRoot);
};
