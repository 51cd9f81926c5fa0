// The text conversion: which texts pass the UTF-8 test and what GBK texts become.
#include <gtest/gtest.h>

#include <string>

#include "coding_conv.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string str;
    for (int b : bytes) str += static_cast<char>(b);
    return str;
}

TEST(CodingConv, LeadingOneBits) {
    const struct {
        int nByte, nOnes;
    } cases[] = {{0x00, 0}, {0x7F, 0}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3},
                 {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFC, 6}, {0xFE, 7}, {0xFF, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(preNUm(static_cast<unsigned char>(c.nByte)), c.nOnes) << c.nByte;
    }
}

TEST(CodingConv, Utf8TestAcceptsOnlyTheProductsShapes) {
    const struct {
        std::string strText;
        bool bUtf8;
    } cases[] = {
        {"", true},
        {"begin;", true},
        {Bytes({0xE8, 0xAE, 0xB0, 0xE5, 0xBD, 0x95}), true},              // 记录
        {Bytes({0xD1, 0xB5, 0xC1, 0xB7}), false},                         // 训练 in GBK
        {Bytes({0xC3, 0xA9}), false},                                     // é: two bytes
        {Bytes({0x41, 0xE4, 0xB8}), false},                               // cut short
        {Bytes({0xFF, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xBF}), true},  // 8-byte form
        {Bytes({0xFF, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85}), false},       // one short
        {Bytes({0x80}), false},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUtf8(c.strText.c_str(), static_cast<int>(c.strText.size())), c.bUtf8)
            << testing::PrintToString(c.strText);
    }
}

TEST(CodingConv, Utf8TestReadsNothingPastTheGivenLength) {
    // A sequence head at the last position of a buffer that is not zero-terminated: the
    // continuation bytes would lie outside it.
    const char byData[3] = {'a', 'b', static_cast<char>(0xE4)};
    EXPECT_FALSE(isUtf8(byData, 3));
}

TEST(CodingConv, ConvertsGbkAndCopiesUtf8) {
    const struct {
        std::string strIn, strOut;
    } cases[] = {
        {"", ""},
        {"commit;", "commit;"},
        {"/opt/sim/Record_Data/7-3-812.db", "/opt/sim/Record_Data/7-3-812.db"},
        {Bytes({0xE8, 0xAE, 0xB0, 0xE5, 0xBD, 0x95}), Bytes({0xE8, 0xAE, 0xB0, 0xE5, 0xBD, 0x95})},
        // 记录_训练数据 in GBK
        {Bytes({0xBC, 0xC7, 0xC2, 0xBC, 0x5F, 0xD1, 0xB5, 0xC1, 0xB7, 0xCA, 0xFD, 0xBE, 0xDD}),
         Bytes({0xE8, 0xAE, 0xB0, 0xE5, 0xBD, 0x95, 0x5F, 0xE8, 0xAE, 0xAD, 0xE7, 0xBB, 0x83, 0xE6,
                0x95, 0xB0, 0xE6, 0x8D, 0xAE})},
        {Bytes({0xD1, 0xB5, 0xC1, 0xB7}), Bytes({0xE8, 0xAE, 0xAD, 0xE7, 0xBB, 0x83})},
        // ASCII around GBK comes out unchanged
        {"insert into " + Bytes({0xBC, 0xC7, 0xC2, 0xBC}) + " VALUES (?)",
         "insert into " + Bytes({0xE8, 0xAE, 0xB0, 0xE5, 0xBD, 0x95}) + " VALUES (?)"},
        {Bytes({0xFF, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xBF}),
         Bytes({0xFF, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xBF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gbk_to_utf8_str(c.strIn.c_str()), c.strOut) << testing::PrintToString(c.strIn);
    }
}

TEST(CodingConv, TwoByteUtf8IsReadAsGbk) {
    // é in UTF-8 does not pass the UTF-8 test, and the same two bytes are 茅 in GBK.
    const std::string strE = Bytes({0xC3, 0xA9});
    EXPECT_EQ(gbk_to_utf8_str(strE.c_str()), Bytes({0xE8, 0x8C, 0x85}));
    const std::string strMixed = "x" + strE + "y";
    EXPECT_EQ(gbk_to_utf8_str(strMixed.c_str()), "x" + Bytes({0xE8, 0x8C, 0x85}) + "y");
}

TEST(CodingConv, BytesThatAreNotGbkAreLeftOut) {
    // 0x80 alone and a lead byte at the end are no GBK characters.
    const std::string strIn = "a" + Bytes({0x80}) + "b" + Bytes({0xD1});
    const std::string strOut = gbk_to_utf8_str(strIn.c_str());
    EXPECT_EQ(strOut.find('a'), 0u);
    EXPECT_NE(strOut.find('b'), std::string::npos);
    for (char ch : strOut) EXPECT_NE(static_cast<unsigned char>(ch), 0xD1);
}

}  // namespace
