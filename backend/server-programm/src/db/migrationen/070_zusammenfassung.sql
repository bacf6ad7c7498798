-- Messages may also be summaries (compaction or hand-over); later context
-- starts at the newest one.
-- The CHECK is widened in the stored table text: a rebuild of nachrichten
-- would have to drop a table that tool calls and file states hang on with
-- ON DELETE CASCADE. The opener raises schema_version afterwards so
-- every connection rereads the text.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
   SET sql = replace(sql, 'CHECK (rolle IN (''nutzer'', ''ki''))', 'CHECK (rolle IN (''nutzer'', ''ki'', ''zusammenfassung''))')
 WHERE type = 'table' AND name = 'nachrichten';
PRAGMA writable_schema=OFF;
