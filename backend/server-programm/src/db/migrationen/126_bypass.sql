-- Mode 'bypass': no questions; explicit rules and locked files still apply.
-- Edited in the stored table text: rebuilding chats would mean dropping a
-- table that messages, agents and file states reference with ON DELETE
-- CASCADE. The opener raises schema_version afterwards so every connection
-- rereads the text.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
   SET sql = replace(sql, '''automatisch'', ''plan'')', '''automatisch'', ''plan'', ''bypass'')')
 WHERE type = 'table' AND name = 'chats';
PRAGMA writable_schema=OFF;
