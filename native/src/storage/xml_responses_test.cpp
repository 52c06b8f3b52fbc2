#include "storage/xml_responses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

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

TEST(ListObjectsDocument, ReadsWhenEachObjectWasModified) {
    using std::chrono::milliseconds;
    constexpr auto day = std::chrono::sys_days{std::chrono::year{2026} / 2 / 28};
    const struct {
        const char* text;
        std::optional<std::chrono::sys_time<milliseconds>> time;
    } cases[] = {
        {"2026-02-28T13:14:15.000Z", day + milliseconds(47'655'000)},
        {"2026-02-28T13:14:15.5Z", day + milliseconds(47'655'500)},
        {"2026-02-28T13:14:15.123456Z", day + milliseconds(47'655'123)},
        {"2026-02-28T13:14:15Z", day + milliseconds(47'655'000)},
        {"2026-02-29T13:14:15.000Z", std::nullopt},  // no such day
        {"2026-02-28T13:14:15.000+01:00", std::nullopt},
        {"2026-02-28 13:14:15Z", std::nullopt},
        {"2026-02-28T13:14:15.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto page = parse_list_objects(
            std::string("<ListBucketResult><Contents><Key>k</Key><LastModified>") + c.text +
            "</LastModified></Contents></ListBucketResult>");
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_EQ((*page->contents)[0].last_modified, c.time) << c.text;
    }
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
