#pragma once

#include <gtest/gtest.h>

#include <string>

#include "s3_test_server.h"

namespace vexlora::testing {

// What a silent installation prints when its listing got no answer: the cause as a trace line,
// then the user's message and nothing else, and no credential anywhere.
inline void expect_refused_listing_output(const std::string& out, const std::string& err,
                                          const std::string& cause) {
    const std::string trace = "⚠️ Нет ответа хранилища: ";
    const std::string message = "\nОшибка получения списка файлов: dispatch failure\n";
    EXPECT_TRUE(err.starts_with(trace) && err.ends_with(message) &&
                err.find('\n') + message.size() == err.size())
        << err;
    EXPECT_NE(err.find(cause), std::string::npos) << err;
    for (const char* secret :
         {S3TestServer::kAccessKeyId, S3TestServer::kSecretAccessKey, "proxy-secret"}) {
        EXPECT_EQ((out + err).find(secret), std::string::npos) << secret;
    }
}

}  // namespace vexlora::testing
