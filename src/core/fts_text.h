// The text form of the SQLite full-text table documents_fts: its definition
// and the segmentation that lets its word tokenizer find words of scripts
// written without spaces. The tokenizer (unicode61) splits text at spaces and
// punctuation, so a Chinese or Japanese sentence would be one token; every
// character of those scripts is therefore stored as a token of its own, and a
// query for such a word becomes a phrase of its characters. Pure; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq {

// The column list and options of documents_fts, between the parentheses of
// "CREATE VIRTUAL TABLE <prefix>documents_fts USING fts5(...)". The rowid of a
// row equals its document_id. install/sqlite3.sql holds the same definition.
inline constexpr const char* kDocumentsFTSColumns =
    "document_id UNINDEXED, title, content_text, url_path, "
    "tokenize = 'unicode61 remove_diacritics 2'";

// The part of the definition that tells the current form of the table from
// older ones (which used the tokenizer's defaults and free rowids).
inline constexpr const char* kDocumentsFTSMarker = "remove_diacritics 2";

// True for the characters stored and searched one by one: Han ideographs
// (with their extensions and compatibility forms), Hiragana, Katakana,
// Bopomofo and Hangul.
bool IsFTSSegmentedRune(char32_t r);

// `text` with one blank before and after every segmented character (no blank
// doubled where one is already there); every other byte, invalid UTF-8
// included, is copied unchanged. A text without segmented characters comes
// back as it is.
std::string FTSSegmentText(std::string_view text);

}  // namespace tq
