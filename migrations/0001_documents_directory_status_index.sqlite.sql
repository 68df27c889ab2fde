-- The active documents of one directory are counted after every reindex job.
CREATE INDEX IF NOT EXISTS idx___PREFIX__documents_dir_status ON __PREFIX__documents (directory_id, status);
