#ifndef REELSIFT_CLI_STANDARD_DESCRIPTORS_H_
#define REELSIFT_CLI_STANDARD_DESCRIPTORS_H_

namespace reelsift::cli {

// Puts /dev/null on each of descriptors 0, 1 and 2 that the process was
// started without, so that no file the tool opens later (the input, the
// output, a socket) lands there and receives the reports, the process log
// or FFmpeg's diagnostics. Standard input is opened write-only and standard
// output and error read-only, so that using a stream that was closed still
// fails ("bad file descriptor") rather than seeming to work. False when
// /dev/null cannot be opened; the process must not go on then.
bool OpenMissingStandardDescriptors() noexcept;

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_STANDARD_DESCRIPTORS_H_
