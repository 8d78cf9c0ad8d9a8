#pragma once

// Builds zip archives for the install tests with libzip: plain files, folders, links (an entry
// whose stored Unix mode is a symbolic link) and any entry name, hostile ones included.

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rovedizi::harness::install::testing {

struct ZipEntry {
  std::string name;
  std::string body;
  mode_t mode = S_IFREG | 0644;
};

// Writes the archive and returns its bytes.
inline std::string build_zip(const std::filesystem::path& path,
                             const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& entry : entries) {
    zip_int64_t index;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      auto* source = zip_source_buffer(archive, entry.body.data(), entry.body.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  zip_close(archive);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace rovedizi::harness::install::testing
