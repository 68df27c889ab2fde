-- Core tables of a MySQL or MariaDB database. "{{prefix}}" is replaced by the
-- table prefix before the file runs. The file is split at every semicolon and
-- loses its comment lines, so no statement or comment holds a semicolon of
-- its own.

-- Administrator accounts.
CREATE TABLE IF NOT EXISTS {{prefix}}admins (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  username VARCHAR(64) NOT NULL,
  password_hash VARCHAR(255) NOT NULL DEFAULT '',
  created_at INT NOT NULL DEFAULT 0,
  updated_at INT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_admins_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per top-level directory (site section) of the document root.
CREATE TABLE IF NOT EXISTS {{prefix}}directories (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slug VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  alias VARCHAR(255) NOT NULL DEFAULT '',
  icon VARCHAR(128) NOT NULL DEFAULT '',
  sort_order INT NOT NULL DEFAULT 100,
  visible TINYINT NOT NULL DEFAULT 1,
  doc_count INT NOT NULL DEFAULT 0,
  last_indexed_at INT NOT NULL DEFAULT 0,
  index_status VARCHAR(16) NOT NULL DEFAULT 'pending',
  created_at INT NOT NULL DEFAULT 0,
  updated_at INT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_directories_slug (slug)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per indexed document file, with the full-text index that search
-- uses in natural-language mode.
CREATE TABLE IF NOT EXISTS {{prefix}}documents (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  directory_id BIGINT NOT NULL,
  rel_path VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  url_path VARCHAR(700) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  title VARCHAR(512) NOT NULL DEFAULT '',
  description TEXT NOT NULL,
  tags VARCHAR(1024) NOT NULL DEFAULT '',
  content_text LONGTEXT NOT NULL,
  content_hash CHAR(32) NOT NULL DEFAULT '',
  file_mtime BIGINT NOT NULL DEFAULT 0,
  file_size BIGINT NOT NULL DEFAULT 0,
  status TINYINT NOT NULL DEFAULT 1,
  created_at INT NOT NULL DEFAULT 0,
  updated_at INT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_documents_dir_path (directory_id, rel_path),
  KEY idx_documents_url_path (url_path),
  KEY idx_documents_status (status, updated_at),
  KEY idx_documents_dir_status (directory_id, status),
  FULLTEXT KEY ft_documents_search (title, description, content_text, tags)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per reindex job.
CREATE TABLE IF NOT EXISTS {{prefix}}index_jobs (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  directory_slug VARCHAR(128) NOT NULL DEFAULT '',
  scope VARCHAR(16) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT '',
  added INT NOT NULL DEFAULT 0,
  updated INT NOT NULL DEFAULT 0,
  deleted INT NOT NULL DEFAULT 0,
  errors INT NOT NULL DEFAULT 0,
  started_at INT NOT NULL DEFAULT 0,
  finished_at INT NOT NULL DEFAULT 0,
  message TEXT NOT NULL,
  KEY idx_index_jobs_started (started_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
