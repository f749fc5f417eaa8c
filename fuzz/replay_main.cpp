// Runs a fuzz target's checks once on each given input, without libFuzzer, so that any compiler
// can replay the committed seeds and the inputs that once failed (each argument is a file, or a
// directory whose files are all replayed). Exits non-zero only by the target trapping or crashing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::exists(path, error)) {
      inputs.push_back(path);
    } else {
      std::printf("%s: not there, nothing to replay\n", argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::printf("%s\n", path.c_str());  // the last one named is the one that failed
    std::fflush(stdout);
    std::string data;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    char buffer[1 << 16];
    for (std::size_t got;
         file != nullptr && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      data.append(buffer, got);
    if (file == nullptr || std::ferror(file) || std::fclose(file) != 0) {
      std::printf("%s: cannot read\n", path.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
