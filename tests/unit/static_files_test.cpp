/*
 * Checks that a content type is picked by file extension in either letter case, with an empty
 * answer when there is no extension, and by the leading bytes when the content is sniffed.
 */
#include "server/static_files.h"

#include <gtest/gtest.h>

namespace quirevo {
namespace {

TEST(ContentType, ByExtensionThenSniffing) {
  EXPECT_EQ(ContentTypeByExtension("/assets/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("/x/noext"), "");
  EXPECT_EQ(SniffContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(SniffContentType("plain words\n"), "text/plain; charset=utf-8");
  // The length of 3 keeps the leading NUL, at which a bare literal would end.
  EXPECT_EQ(SniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace quirevo
