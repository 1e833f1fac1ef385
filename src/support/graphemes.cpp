#include "support/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstring>
#include <memory>

namespace zq {
namespace {

// ICU's iterators are not thread-safe and costly to build: keep one per thread, cloned from the
// rules once.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Walks the cluster boundaries of `utf8`, calling `onBoundary(byteOffset)` after each cluster
// until it returns false. Returns false when ICU cannot iterate the text.
template <typename OnBoundary>
bool forEachBoundary(const std::string& utf8, OnBoundary onBoundary) {
  icu::BreakIterator* iterator = characterIterator();
  if (!iterator) return false;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return false;
  iterator->setText(text, status);
  bool ok = U_SUCCESS(status);
  if (ok) {
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
      if (!onBoundary(static_cast<size_t>(end))) break;
    }
  }
  // The iterator keeps a shallow reference to the text: detach it before the text is closed.
  UText empty = UTEXT_INITIALIZER;
  UErrorCode ignored = U_ZERO_ERROR;
  utext_openUTF8(&empty, "", 0, &ignored);
  iterator->setText(&empty, ignored);
  utext_close(&empty);
  utext_close(text);
  return ok;
}

}  // namespace

size_t graphemeCount(const std::string& utf8) {
  if (utf8.empty()) return 0;
  if (isAscii(utf8)) {
    // In ASCII only CR LF joins two characters into one.
    size_t count = utf8.size();
    for (size_t i = 0; i + 1 < utf8.size(); ++i) {
      if (utf8[i] == '\r' && utf8[i + 1] == '\n') --count;
    }
    return count;
  }
  size_t count = 0;
  forEachBoundary(utf8, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string firstGraphemes(const std::string& utf8, size_t n) {
  if (n == 0) return "";
  size_t seen = 0;
  size_t cut = utf8.size();
  forEachBoundary(utf8, [&](size_t end) {
    if (++seen < n) return true;
    cut = end;
    return false;
  });
  return utf8.substr(0, cut);
}

std::vector<size_t> displayLineBreaks(const std::string& utf8, size_t maxGraphemes) {
  std::vector<size_t> breaks;
  if (maxGraphemes == 0) return breaks;
  size_t count = 0;  // clusters on the current line
  bool blank = false;
  size_t blankEnd = 0;    // the boundary after the line's last blank
  size_t blankCount = 0;  // the clusters up to it
  size_t start = 0;
  auto onCluster = [&](size_t end) {
    const char* cluster = utf8.data() + start;
    const size_t length = end - start;
    const size_t clusterStart = start;
    start = end;
    if (*cluster == '\n' || *cluster == '\r' || (length == 3 && std::memcmp(cluster, "\xE2\x80\xA9", 3) == 0)) {
      count = 0;
      blank = false;
      return true;
    }
    if (count == maxGraphemes) {
      if (blank && count - blankCount <= maxGraphemes / 4) {
        breaks.push_back(blankEnd);
        count -= blankCount;
      } else {
        breaks.push_back(clusterStart);
        count = 0;
      }
      blank = false;
    }
    ++count;
    if (length == 1 && (*cluster == ' ' || *cluster == '\t')) {
      blank = true;
      blankEnd = end;
      blankCount = count;
    }
    return true;
  };
  if (isAscii(utf8)) {
    for (size_t i = 0; i < utf8.size(); ++i) {
      if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
      onCluster(i + 1);
    }
  } else {
    forEachBoundary(utf8, onCluster);
  }
  return breaks;
}

}  // namespace zq
