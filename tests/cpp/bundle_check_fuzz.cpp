// Random mutations of seed bundles fed to the model-file check. Each input
// must be accepted or refused without a fault (the test command builds this
// with AddressSanitizer and UBSan) and within the check's memory bound.
//
//   bundle_check_fuzz [--runs N] [--seed S] SEED...   N inputs (default 20000)
//   bundle_check_fuzz --time MODEL                     best time of one check
//
// Mutations: bit flips, bytes set to opcodes or random values, opcodes
// inserted, deleted and duplicated, integer and length fields set to edge
// values, splices of two seeds and truncations. The seeds' frames are taken
// out before mutating and, for half the inputs, one frame of the right length
// is put around the result, so that most inputs get past the framing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hdd/orlumet/bundle_check.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t little_endian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// The length of the opcode at `pos` with its arguments, for the opcodes a
// bundle holds; nothing for any other or one the bytes do not complete.
std::optional<std::size_t> opcode_size(const Bytes& b, std::size_t pos) {
  const std::size_t left = b.size() - pos;
  auto counted = [&](int head) -> std::optional<std::size_t> {
    if (left < static_cast<std::size_t>(1 + head)) return std::nullopt;
    const std::uint64_t n = little_endian(b.data() + pos + 1, head);
    if (n > left - 1 - head) return std::nullopt;
    return 1 + head + n;
  };
  auto fixed = [&](std::size_t n) -> std::optional<std::size_t> {
    if (left < n) return std::nullopt;
    return n;
  };
  switch (b[pos]) {
    case 0x80: return fixed(2);
    case 0x95: return fixed(9);
    case 'h': case 'K': return fixed(2);
    case 'M': return fixed(3);
    case 'j': case 'J': return fixed(5);
    case 'G': return fixed(9);
    case 0x8a: case 0x8c: case 'C': return counted(1);
    case 'X': case 'B': return counted(4);
    case 0x8d: case 0x8e: return counted(8);
    case '.': case '(': case 0x94: case 'N': case 0x88: case 0x89: case ')': case 0x85:
    case 0x86: case 0x87: case 't': case ']': case '}': case 'a': case 'e': case 's': case 'u':
    case 0x93: case 'R': case 0x81: case 'b':
      return fixed(1);
    default: return std::nullopt;
  }
}

// The offsets at which opcodes start, as far as they decode.
std::vector<std::size_t> boundaries(const Bytes& b) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    out.push_back(pos);
    const auto n = opcode_size(b, pos);
    if (!n) break;
    pos += *n;
  }
  return out;
}

// The pickle without its FRAME opcodes.
Bytes unframed(const Bytes& b) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    const auto n = opcode_size(b, pos);
    if (!n) {
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
      break;
    }
    if (b[pos] != 0x95) out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                                   b.begin() + static_cast<std::ptrdiff_t>(pos + *n));
    pos += *n;
  }
  return out;
}

// PROTO, one FRAME over the rest, the rest.
Bytes framed(const Bytes& b) {
  if (b.size() < 2) return b;
  Bytes out(b.begin(), b.begin() + 2);
  const std::uint64_t n = b.size() - 2;
  out.push_back(0x95);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  out.insert(out.end(), b.begin() + 2, b.end());
  return out;
}

const std::uint8_t kOpcodes[] = {'.', '(', 0x94, 'N', 0x88, 0x89, ')', 0x85, 0x86, 0x87, 't',
                                 ']', '}', 'a', 'e', 's', 'u', 0x93, 'R', 0x81, 'b', 'h', 'j',
                                 'K', 'M', 'J', 'G', 0x8a, 0x8c, 'C', 'X', 'B', 0x95, 0x80,
                                 'c', 'i', 0x8f, 0x8b, '0', '2', 'p', 'g'};
const std::uint64_t kEdges[] = {0, 1, 2, 3, 7, 8, 55, 56, 63, 100, 101, 255, 256, 3000,
                                0x7fffffff, 0x80000000, 0xffffffff, ~std::uint64_t{0}};
const char* kTexts[] = {"numpy", "dtype", "O8", "i8", "V56", "scalar", "_reconstruct",
                        "ndarray", "numpy.core.multiarray", "n_jobs", "estimators_", "tree_",
                        "nodes", "builtins", "slice", "posix", "system", "data", "0.14.1"};

// Opcode starts are those of the seed an input came from: after its first
// change they may be off by some bytes, which only makes the later changes
// land less neatly.
class Mutator {
 public:
  Mutator(std::vector<Bytes> seeds, std::uint64_t seed) : seeds_(std::move(seeds)), rng_(seed) {
    for (const Bytes& s : seeds_) starts_.push_back(boundaries(s));
  }

  Bytes next() {
    const std::size_t which = pick(seeds_.size());
    Bytes b = seeds_[which];
    at_ = &starts_[which];
    const std::size_t rounds = 1 + pick(4);
    for (std::size_t r = 0; r < rounds && !b.empty(); ++r) mutate(b);
    if (pick(2) == 0) {
      b = framed(b);
      if (pick(16) == 0 && b.size() > 3) b[3] = static_cast<std::uint8_t>(b[3] + (pick(2) ? 1 : -1));
    }
    return b;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // An opcode start inside `b`.
  std::size_t boundary(const Bytes& b) {
    for (int tries = 0; tries < 8; ++tries) {
      const std::size_t at = (*at_)[pick(at_->size())];
      if (at < b.size()) return at;
    }
    return pick(b.size());
  }

  std::vector<std::size_t> starts(const Bytes& b) {
    std::vector<std::size_t> out;
    for (std::size_t at : *at_) {
      if (at < b.size()) out.push_back(at);
    }
    if (out.empty()) out.push_back(0);
    return out;
  }

  void insert(Bytes& b, std::size_t at, const Bytes& what) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  }

  Bytes snippet() {
    Bytes s{kOpcodes[pick(std::size(kOpcodes))]};
    switch (s[0]) {
      case 'h': case 'K': s.push_back(static_cast<std::uint8_t>(pick(256))); break;
      case 'j': case 'J': case 'M': case 'G': {
        const std::size_t n = s[0] == 'M' ? 2 : s[0] == 'G' ? 8 : 4;
        const std::uint64_t v = kEdges[pick(std::size(kEdges))];
        for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        break;
      }
      case 0x8a: {
        const std::size_t n = pick(12);
        s.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<std::uint8_t>(pick(256)));
        break;
      }
      case 0x8c: case 'C': {
        const std::string t = kTexts[pick(std::size(kTexts))];
        s.push_back(static_cast<std::uint8_t>(t.size()));
        s.insert(s.end(), t.begin(), t.end());
        break;
      }
      default: break;
    }
    return s;
  }

  void mutate(Bytes& b) {
    switch (pick(9)) {
      case 0:
        b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        b[pick(b.size())] = pick(2) ? kOpcodes[pick(std::size(kOpcodes))]
                                    : static_cast<std::uint8_t>(pick(256));
        break;
      case 2:
        insert(b, boundary(b), snippet());
        break;
      case 3: {  // one opcode, or a run of bytes, taken out
        const std::size_t at = boundary(b);
        const auto n = opcode_size(b, at);
        const std::size_t len = n && pick(2) ? *n : 1 + pick(std::min<std::size_t>(64, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + len)));
        break;
      }
      case 4: {  // a run of opcodes repeated elsewhere
        const auto at = starts(b);
        if (at.size() < 2) break;
        const std::size_t i = pick(at.size() - 1);
        const std::size_t j = i + 1 + pick(std::min<std::size_t>(8, at.size() - 1 - i));
        const std::size_t end = j < at.size() ? at[j] : b.size();
        const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at[i]),
                        b.begin() + static_cast<std::ptrdiff_t>(end));
        insert(b, at[pick(at.size())], run);
        break;
      }
      case 5: {  // an integer or length argument set to an edge value
        const auto& at = *at_;
        for (int tries = 0; tries < 32; ++tries) {
          const std::size_t pos = at[pick(at.size())];
          if (pos >= b.size()) continue;
          int width = 0;
          switch (b[pos]) {
            case 'K': case 'h': case 0x8c: case 'C': case 0x8a: width = 1; break;
            case 'M': width = 2; break;
            case 'J': case 'j': case 'X': case 'B': width = 4; break;
            case 0x8d: case 0x8e: case 0x95: width = 8; break;
            default: continue;
          }
          if (pos + 1 + static_cast<std::size_t>(width) > b.size()) break;
          const std::uint64_t v = kEdges[pick(std::size(kEdges))];
          for (int k = 0; k < width; ++k) b[pos + 1 + k] = static_cast<std::uint8_t>(v >> (8 * k));
          break;
        }
        break;
      }
      case 6: {  // the head of this input, the tail of another seed
        const std::size_t k = pick(seeds_.size());
        const Bytes& other = seeds_[k];
        const auto& theirs = starts_[k];
        const std::size_t cut = boundary(b);
        b.resize(cut);
        const std::size_t from = theirs[pick(theirs.size())];
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 7:
        b.resize(pick(b.size()));
        break;
      default: {  // two opcodes swapped
        const auto at = starts(b);
        if (at.size() < 3) break;
        const std::size_t i = 1 + pick(at.size() - 2);
        const std::size_t mid = at[i];
        const std::size_t end = i + 1 < at.size() ? at[i + 1] : b.size();
        std::rotate(b.begin() + static_cast<std::ptrdiff_t>(at[i - 1]),
                    b.begin() + static_cast<std::ptrdiff_t>(mid),
                    b.begin() + static_cast<std::ptrdiff_t>(end));
        break;
      }
    }
  }

  std::vector<Bytes> seeds_;
  std::vector<std::vector<std::size_t>> starts_;
  const std::vector<std::size_t>* at_ = nullptr;
  std::mt19937_64 rng_;
};

int time_check(const char* path) {
  const Bytes file = read(path);
  double best = 1e9;
  bool accepted = false;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    accepted = !hdd::bundles::check_bundle(file);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    best = std::min(best, took.count());
  }
  std::printf("check %.6f s %s\n", best, accepted ? "accepted" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 20000;
  std::uint64_t seed = 1;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--time" && i + 1 < argc) return time_check(argv[i + 1]);
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      seeds.push_back(unframed(read(argv[i])));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "usage: %s [--runs N] [--seed S] SEED... | --time MODEL\n", argv[0]);
    return 2;
  }
  for (const Bytes& s : seeds) {
    if (hdd::bundles::check_bundle(framed(s))) {
      std::fprintf(stderr, "a seed is refused by the check\n");
      return 1;
    }
  }

  Mutator mutator(seeds, seed);
  std::uint64_t accepted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t run = 0; run < runs; ++run) {
    const Bytes input = mutator.next();
    // The parameter-set check walks the same way and differs at the root
    // only: one input in eight is enough for it.
    for (auto check : {&hdd::bundles::check_bundle, &hdd::bundles::check_parameter_set}) {
      if (check == &hdd::bundles::check_parameter_set && run % 8 != 0) continue;
      hdd::bundles::Usage usage;
      const auto refusal = check(input, &usage);
      if (usage.peak_bytes > hdd::bundles::memory_bound(input.size())) {
        std::fprintf(stderr, "input %llu of %zu bytes took %zu bytes, over the bound\n",
                     static_cast<unsigned long long>(run), input.size(), usage.peak_bytes);
        return 1;
      }
      if (check == &hdd::bundles::check_bundle && !refusal) ++accepted;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::printf("%llu inputs in %.1f s (seed %llu): %llu accepted, %llu refused\n",
              static_cast<unsigned long long>(runs), took.count(),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(accepted),
              static_cast<unsigned long long>(runs - accepted));
  return 0;
}
