-- Notes of the system in a chat (a file the user changed in the online office server), so that
-- the chat's agent works on with the new version. Widened in the stored table text as for the
-- summaries; the opener raises schema_version afterwards.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
   SET sql = replace(sql, 'CHECK (rolle IN (''nutzer'', ''ki'', ''zusammenfassung''))', 'CHECK (rolle IN (''nutzer'', ''ki'', ''zusammenfassung'', ''system''))')
 WHERE type = 'table' AND name = 'nachrichten';
PRAGMA writable_schema=OFF;
