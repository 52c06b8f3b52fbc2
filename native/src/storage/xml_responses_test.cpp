#include "storage/xml_responses.h"

#include <gtest/gtest.h>

namespace vexlora::storage::xml {
namespace {

TEST(ListObjectsDocument, ReadsKeysSizesAndContinuation) {
    const auto page = parse_list_objects(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>vexlorapp</Name><Prefix>p/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys>
  <IsTruncated>true</IsTruncated>
  <Contents><Key>p/a &amp; b&apos;s &quot;x&quot; &lt;1&gt;.txt</Key><Size>12</Size><ETag>"e"</ETag></Contents>
  <Contents><Key>p/bin/</Key><Size>0</Size></Contents>
  <Contents><Key>p/no-size.bin</Key></Contents>
  <Contents><Size>5</Size></Contents>
  <NextContinuationToken>AbC+/=</NextContinuationToken>
</ListBucketResult>)");
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_TRUE(page->contents.has_value());
    ASSERT_EQ(page->contents->size(), 4u);
    EXPECT_EQ((*page->contents)[0].key, "p/a & b's \"x\" <1>.txt");
    EXPECT_EQ((*page->contents)[0].size, 12);
    EXPECT_EQ((*page->contents)[0].etag, "\"e\"");
    EXPECT_EQ((*page->contents)[1].etag, std::nullopt);
    EXPECT_EQ((*page->contents)[1].key, "p/bin/");
    EXPECT_EQ((*page->contents)[2].size, std::nullopt);
    EXPECT_EQ((*page->contents)[3].key, std::nullopt);
    EXPECT_EQ(page->is_truncated, true);
    EXPECT_EQ(page->next_continuation_token, "AbC+/=");
}

TEST(ListObjectsDocument, ReadsKeysInCdataAndSplitText) {
    const auto page = parse_list_objects(
        "<ListBucketResult><Contents><Key><![CDATA[a<b>&c]]></Key></Contents>"
        "<Contents><Key>x<!-- note -->y&#x41F;</Key></Contents></ListBucketResult>");
    ASSERT_TRUE(page.has_value()) << page.error();
    ASSERT_TRUE(page->contents.has_value());
    ASSERT_EQ(page->contents->size(), 2u);
    EXPECT_EQ((*page->contents)[0].key, "a<b>&c");
    EXPECT_EQ((*page->contents)[1].key, "xy\xD0\x9F");
}

TEST(ListObjectsDocument, TellsAnEmptyListingFromAnAbsentOne) {
    const auto page =
        parse_list_objects("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    ASSERT_TRUE(page.has_value());
    EXPECT_FALSE(page->contents.has_value());
    EXPECT_EQ(page->is_truncated, false);
    EXPECT_FALSE(page->next_continuation_token.has_value());
}

TEST(ListObjectsDocument, RejectsWhatCannotBeRead) {
    const char* documents[] = {
        "not xml at all <",
        "<Error><Code>AccessDenied</Code></Error>",
        "<ListBucketResult><Contents><Key>a</Key><Size>twelve</Size></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
    };
    for (const char* document : documents) {
        EXPECT_FALSE(parse_list_objects(document).has_value()) << document;
    }
}

TEST(ErrorDocument, YieldsTheCode) {
    EXPECT_EQ(error_code("<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message></Error>"),
              "SignatureDoesNotMatch");
    EXPECT_EQ(error_code("<html>gateway</html>"), "");
    EXPECT_EQ(error_code(""), "");
}

}  // namespace
}  // namespace vexlora::storage::xml
