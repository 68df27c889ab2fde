-- Folder and file names are compared byte for byte, so that names that differ
-- only in letter case or accents (Guide and guide, cafe.md and café.md) are
-- rows of their own under the unique keys.
ALTER TABLE __PREFIX__directories MODIFY slug VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE __PREFIX__documents MODIFY rel_path VARCHAR(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, MODIFY url_path VARCHAR(700) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL;
