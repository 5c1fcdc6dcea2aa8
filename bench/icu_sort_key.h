// The baselines' own ICU sort keys: a collator of a locale at a strength,
// and the key of a UTF-8 line in buffers reused from line to line, as a
// bare loop over ICU would make them.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

class IcuSortKeys {
 public:
  IcuSortKeys(const char *locale, UColAttributeValue strength) {
    UErrorCode status = U_ZERO_ERROR;
    coll_ = ucol_open(locale, &status);
    if (coll_) ucol_setStrength(coll_, strength);
  }
  ~IcuSortKeys() { ucol_close(coll_); }
  IcuSortKeys(const IcuSortKeys &) = delete;
  IcuSortKeys &operator=(const IcuSortKeys &) = delete;

  bool ok() const { return coll_ != nullptr; }
  // Valid until the next call.
  std::string_view key(const std::string &line) {
    units_.resize(line.size() + 1);
    int32_t len = 0;
    UErrorCode st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(&units_[0]), static_cast<int32_t>(units_.size()), &len, line.data(),
                  static_cast<int32_t>(line.size()), &st);
    key_.resize(key_.capacity() < 64 ? 64 : key_.capacity());
    int32_t n = ucol_getSortKey(coll_, reinterpret_cast<const UChar *>(units_.data()), len,
                                reinterpret_cast<uint8_t *>(&key_[0]), static_cast<int32_t>(key_.size()));
    if (n > static_cast<int32_t>(key_.size())) {
      key_.resize(static_cast<size_t>(n));
      n = ucol_getSortKey(coll_, reinterpret_cast<const UChar *>(units_.data()), len,
                          reinterpret_cast<uint8_t *>(&key_[0]), n);
    }
    return std::string_view(key_.data(), static_cast<size_t>(n));
  }

 private:
  UCollator *coll_ = nullptr;
  std::u16string units_;
  std::string key_;
};
