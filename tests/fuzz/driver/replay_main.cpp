// Replays a fuzz target's corpus and then runs a short, seeded mutation pass
// over it, so that CI exercises each parser without a fuzzing compiler.
//   fuzz_x [--mutations N] [--seed S] <corpus dir or file>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Feeds byte strings to the one fuzz entry point linked in, first each corpus input as it is, then
// randomly edited copies. The arguments fill the corpus, and one seeded generator picks both the
// inputs and their edits. The entry point's result is ignored: a failed check shows as an abort,
// so the closing summary line prints only after every input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Takes its string by value, so edits pile up within one call but the corpus entry stays as it
// was. The corpus must not be empty, since its size is a divisor here.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // insert a random byte
        s.insert(s.begin() + static_cast<long>(s.empty() ? 0 : rng() % (s.size() + 1)),
                 static_cast<char>(rng() % 256));
        break;
      case 2:  // erase a span
        if (!s.empty()) {
          size_t at = rng() % s.size();
          // The span stays inside the string: with 10 bytes and at = 7, the limit is 3 and 1 to 3
          // bytes go.
          s.erase(at, 1 + rng() % std::min<size_t>(16, s.size() - at));
        }
        break;
      case 3:  // duplicate a span
        if (!s.empty()) {
          size_t at = rng() % s.size();
          // substr stops at the end of the string, so a length past it copies just the tail.
          s.insert(at, s.substr(at, 1 + rng() % 32));
        }
        break;
      case 4: {  // splice in a piece of another input
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          size_t at = rng() % other.size();
          s.insert(s.empty() ? 0 : rng() % s.size(), other.substr(at, 1 + rng() % 64));
        }
        break;
      }
      default: {  // an interesting token
        // Includes bytes that are invalid or cut-off UTF-8, an integer one above the int64 maximum
        // and a number too large for a double.
        static const char* tokens[] = {"\"", "{", "}", "[", "]", ",", ":", "null", "\\u0000", "\xFF",
                                       "\xE4\xBD", "-", "9223372036854775808", "1e999", "```", "\n"};
        s.insert(s.empty() ? 0 : rng() % s.size(), tokens[rng() % (sizeof tokens / sizeof *tokens)]);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 0;
  uint64_t seed = 0x5eed;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mutations") && i + 1 < argc) {
      mutations = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) corpus.push_back(read_all(e.path()));
      }
    } else {
      corpus.push_back(read_all(argv[i]));
    }
  }
  // Gives the target one empty input and keeps the modulo below from dividing by zero.
  if (corpus.empty()) corpus.push_back("");
  for (const auto& c : corpus) run(c);
  // A seed repeats a run only over the same inputs in the same order.
  std::mt19937_64 rng(seed);
  for (long i = 0; i < mutations; ++i) run(mutate(corpus[rng() % corpus.size()], rng, corpus));
  std::printf("replayed %zu inputs and %ld mutations\n", corpus.size(), mutations);
  return 0;
}
