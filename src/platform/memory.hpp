#pragma once

#include <cstddef>

// Hints to the kernel about how the program uses its memory.
namespace lumora::memory {

// Asks for huge pages behind the whole 2 MiB pages inside a large buffer not
// yet written, so that tens of megabytes fault in a few dozen steps rather
// than thousands. Only advice: the kernel may ignore it, and nothing fails.
void AdviseHugePages(void* buffer, std::size_t size);

}  // namespace lumora::memory
