// The check a model file passes before anything in it is built.
//
// A model file is one pickle (protocol 4) of the bundle (forest, raw table,
// parameter set). The check walks its opcodes without running any of them:
// it builds nothing of the file's and calls nothing the file names, only a
// compact graph of what the opcodes would make. It then holds that graph
// against the shapes pickle.dump gives a bundle of this system with the
// library sets the modules run on (NumPy 1.24, pandas 1.5.3, scikit-learn
// 1.2.1 and NumPy 1.19, pandas 1.1.5, scikit-learn 0.23): every call's
// callable and arguments, every state an object is built with, and every
// size, which must be backed by the file's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace hdd::bundles {

struct Refusal {
  // Byte offset of the opcode that made or changed what is refused.
  std::uint64_t offset = 0;
  std::string what;
  // The parameter set's key the refused value lies under, when it does.
  std::optional<std::string> param_key;
};

// The most the check allocates for a file of `size` bytes, peaks included:
// 16 bytes per byte of the file plus 1 MiB. A file that would need more is
// refused.
std::size_t memory_bound(std::size_t size);

struct Usage {
  std::size_t peak_bytes = 0;
};

// Nothing when `file` is a bundle as this system writes it, otherwise why
// not. `usage`, when given, receives the peak of what the check allocated.
std::optional<Refusal> check_bundle(std::span<const std::uint8_t> file, Usage* usage = nullptr);

// The same for a file whose one object is a parameter set alone.
std::optional<Refusal> check_parameter_set(std::span<const std::uint8_t> file,
                                           Usage* usage = nullptr);

}  // namespace hdd::bundles
