-- Core tables of a SQLite database. "{{prefix}}" is replaced by the table
-- prefix before the file runs. The file is split at every semicolon and loses
-- its comment lines, so no statement or comment holds a semicolon of its own.

-- Administrator accounts.
CREATE TABLE IF NOT EXISTS {{prefix}}admins (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

-- One row per top-level directory (site section) of the document root.
CREATE TABLE IF NOT EXISTS {{prefix}}directories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  alias TEXT NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 100,
  visible INTEGER NOT NULL DEFAULT 1,
  doc_count INTEGER NOT NULL DEFAULT 0,
  last_indexed_at INTEGER NOT NULL DEFAULT 0,
  index_status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

-- One row per indexed document file.
CREATE TABLE IF NOT EXISTS {{prefix}}documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  directory_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  url_path TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  content_text TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  file_mtime INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (directory_id, rel_path)
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}documents_url_path ON {{prefix}}documents (url_path);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}documents_status ON {{prefix}}documents (status, updated_at);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}documents_dir_status ON {{prefix}}documents (directory_id, status);

-- Full-text search over the active documents, one row per document, its
-- rowid equal to document_id. The word tokenizer cannot split scripts written
-- without spaces, so the indexer stores each Han, Kana and Hangul character
-- as a word of its own and search asks for such words as phrases. The
-- program rebuilds a table of an older definition at start-up, so keep this
-- definition equal to the one in src/core/fts_text.h.
CREATE VIRTUAL TABLE IF NOT EXISTS {{prefix}}documents_fts USING fts5(
  document_id UNINDEXED,
  title,
  content_text,
  url_path,
  tokenize = 'unicode61 remove_diacritics 2'
);

-- One row per reindex job.
CREATE TABLE IF NOT EXISTS {{prefix}}index_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  directory_slug TEXT NOT NULL DEFAULT '',
  scope TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  added INTEGER NOT NULL DEFAULT 0,
  updated INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  errors INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  finished_at INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_{{prefix}}index_jobs_started ON {{prefix}}index_jobs (started_at);
