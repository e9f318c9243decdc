// The manifest: what a local source folder holds, one entry per client folder
// with its file list. It is uploaded before any client folder is extracted,
// and the service later names client folders by the same client names.
//
// A Manifest is built by the client-folder extractor and is read-only once
// handed out: the prepared-manifest cache and the work runner share it between
// threads, and a targeted rescan shares the file lists of the clients it kept
// with the manifest it came from. Hence the lists are held as
// shared_ptr<const ...>: nobody may change one in place.
//
// Memory matters here (a source can hold millions of files): a client's list
// is kept as one byte string, each file as the length of the path it shares
// with the file before it, the rest of its path, and its size and flag, all
// as variable-length numbers. Files listed in walk order share most of their
// folders, so a file costs about its name's tail plus a few bytes (about 20
// bytes on a typical tree) instead of a record and a heap block of its own.
// The list is read front to back only, which is all the document and its
// statistics need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orlank::schema {

inline constexpr const char* kManifestVersion = "1.0";

struct ClientFile {
  std::string path;       // "path": relative to the client folder, "/" separators
  int64_t sizeBytes = 0;  // "sizeBytes"
  bool skipped = false;   // "skipped", omitted when false
  bool operator==(const ClientFile&) const = default;
};

// The files of one client folder, in the order they were added. Built by
// push_back, then read-only (see Manifest); iteration yields each file in
// turn, decoded into the iterator (a reference stays valid until the
// iterator moves on).
class ClientFileList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ClientFile;
    using difference_type = std::ptrdiff_t;
    using pointer = const ClientFile*;
    using reference = const ClientFile&;

    const_iterator() = default;
    reference operator*() const { return cur_; }
    pointer operator->() const { return &cur_; }
    const_iterator& operator++() {
      decode();
      return *this;
    }
    void operator++(int) { decode(); }
    bool operator==(const const_iterator& o) const { return at_ == o.at_ && done_ == o.done_; }

   private:
    friend class ClientFileList;
    const_iterator(std::string_view data, bool end);
    void decode();

    std::string_view data_;
    size_t at_ = 0;      // where the next file's record begins
    bool done_ = true;   // past the last file
    ClientFile cur_;
  };
  using iterator = const_iterator;
  using value_type = ClientFile;
  using size_type = size_t;

  ClientFileList() = default;
  ClientFileList(std::initializer_list<ClientFile> files);

  void push_back(const ClientFile& f) { Add(f.path, f.sizeBytes, f.skipped); }
  // size must not be negative.
  void Add(std::string_view path, int64_t size, bool skipped);
  // Drops the spare capacity and the building state; nothing may be added after.
  void shrink_to_fit();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return const_iterator(data_, false); }
  const_iterator end() const { return const_iterator(data_, true); }
  // Heap bytes the list holds.
  size_t HeldBytes() const { return data_.capacity() + last_.capacity(); }

  bool operator==(const ClientFileList& o) const { return count_ == o.count_ && data_ == o.data_; }

  // The records as they are held, and a list made from them again (for
  // keeping a list outside memory for a while); nothing is checked.
  std::string_view Encoded() const { return data_; }
  static ClientFileList FromEncoded(std::string data, size_t count);

 private:
  std::string data_;  // the records, back to back
  std::string last_;  // the path of the file added last (while building)
  size_t count_ = 0;
};

using ClientFileListPtr = std::shared_ptr<const ClientFileList>;

struct Summary {
  int64_t totalClients = 0;    // "totalClients"
  int64_t totalFiles = 0;      // "totalFiles": files whose Skipped is false
  int64_t totalSizeBytes = 0;  // "totalSizeBytes": their sizes summed
  bool operator==(const Summary&) const = default;
};

// A client folder the document cannot name (see Manifest::LeftOut).
struct LeftOutFolder {
  std::string name;    // relative to the source root, bytes that are not UTF-8 escaped as \xNN
  std::string reason;
  bool operator==(const LeftOutFolder&) const = default;
};

struct Manifest {
  std::string manifestVersion;  // "manifestVersion", always "1.0"
  std::string generatedAt;      // "generatedAt", RFC 3339 UTC, whole seconds
  std::string tenantID;         // "tenantId"
  schema::Summary summary;      // "summary"
  // "clients": client name -> files. std::map keeps the names in ascending
  // byte order, the order in which the document lists them.
  std::map<std::string, ClientFileListPtr> clients;
  // Client folders left out of the document because their names are not
  // valid UTF-8 (the service could never name them back). Not part of the
  // document; whoever uploads it tells the user.
  std::vector<LeftOutFolder> leftOut;

  // Files that will be uploaded (Skipped false) and their total size,
  // recomputed from the client lists.
  int64_t UploadFileCount() const;
  int64_t UploadSizeBytes() const;
};

using ManifestPtr = std::shared_ptr<const Manifest>;

// The single entry that stands for a client folder with no listed file, so
// that every client has a non-empty list.
ClientFileListPtr PlaceholderList();

}  // namespace orlank::schema
