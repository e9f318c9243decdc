/*
 * Packs a client's files into one byte string and unpacks them one record at a time. Add measures
 * each path against the one before it, kept in last_, and the iterator rebuilds each path from the
 * one it decoded last, so records can only be read in order from the start. The Manifest totals
 * walk the lists through that iterator.
 */
#include "schema/types.h"

#include <algorithm>

#include "core/varint.h"

namespace orlank::schema {
namespace {

// The list is written here, so a number never runs past its end.
uint64_t getVarint(std::string_view data, size_t& at) {
  uint64_t v = 0;
  core::GetVarint(data, at, v);
  return v;
}

}  // namespace

// A record: shared prefix length, tail length, the tail, then the size
// shifted left by one with the skipped flag in the low bit.
ClientFileList::ClientFileList(std::initializer_list<ClientFile> files) {
  for (const auto& f : files) push_back(f);
}

void ClientFileList::Add(std::string_view path, int64_t size, bool skipped) {
  const size_t limit = std::min(last_.size(), path.size());
  size_t shared = 0;
  while (shared < limit && last_[shared] == path[shared]) ++shared;
  core::PutVarint(data_, shared);
  core::PutVarint(data_, path.size() - shared);
  data_.append(path.substr(shared));
  // A size of 5 with the flag set is stored as 11; decode gets 5 back from 11 >> 1 and the flag
  // from 11 & 1.
  core::PutVarint(data_, (static_cast<uint64_t>(size) << 1) | (skipped ? 1 : 0));
  last_.assign(path);
  ++count_;
}

void ClientFileList::shrink_to_fit() {
  data_.shrink_to_fit();
  std::string().swap(last_);
}

ClientFileList ClientFileList::FromEncoded(std::string data, size_t count) {
  ClientFileList l;
  l.data_ = std::move(data);
  l.count_ = count;
  return l;
}

ClientFileList::const_iterator::const_iterator(std::string_view data, bool end) : data_(data) {
  if (end) {
    at_ = data_.size();
    return;
  }
  done_ = false;
  decode();
}

void ClientFileList::const_iterator::decode() {
  // Once the last record is decoded, at_ already equals data_.size(), as it does in end(); only
  // done_ tells the two apart.
  if (at_ >= data_.size()) {
    at_ = data_.size();
    done_ = true;
    return;
  }
  const size_t shared = static_cast<size_t>(getVarint(data_, at_));
  const size_t tail = std::min<size_t>(static_cast<size_t>(getVarint(data_, at_)), data_.size() - at_);
  // cur_.path still holds the previous path: "a/a.txt" cut to 2 characters plus the tail "b.txt"
  // gives "a/b.txt". The min keeps resize from padding it with zero bytes.
  cur_.path.resize(std::min(shared, cur_.path.size()));
  cur_.path.append(data_.substr(at_, tail));
  at_ += tail;
  const uint64_t v = getVarint(data_, at_);
  cur_.sizeBytes = static_cast<int64_t>(v >> 1);
  cur_.skipped = (v & 1) != 0;
}

int64_t Manifest::UploadFileCount() const {
  int64_t n = 0;
  for (const auto& [name, files] : clients) {
    if (!files) continue;
    for (const auto& f : *files) n += f.skipped ? 0 : 1;
  }
  return n;
}

int64_t Manifest::UploadSizeBytes() const {
  int64_t n = 0;
  for (const auto& [name, files] : clients) {
    if (!files) continue;
    for (const auto& f : *files) n += f.skipped ? 0 : f.sizeBytes;
  }
  return n;
}

ClientFileListPtr PlaceholderList() {
  static const ClientFileListPtr kPlaceholder =
      std::make_shared<const ClientFileList>(ClientFileList{ClientFile{"", 0, true}});
  return kPlaceholder;
}

}  // namespace orlank::schema
