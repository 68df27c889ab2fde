-- The active documents of one directory are counted after every reindex job.
CREATE INDEX idx_documents_dir_status ON __PREFIX__documents (directory_id, status);
