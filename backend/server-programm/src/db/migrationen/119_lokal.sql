-- Chats may run on the local engine ('lokal'). Subscriptions never do, so
-- only the CHECK of chats is widened.
-- Edited in the stored table text: rebuilding chats would mean dropping a
-- table that messages, agents and file states reference with ON DELETE
-- CASCADE. The opener raises schema_version afterwards so every connection
-- rereads the text.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
   SET sql = replace(sql, '''engine'', ''duvavazudi'')', '''engine'', ''duvavazudi'', ''lokal'')')
 WHERE type = 'table' AND name = 'chats';
PRAGMA writable_schema=OFF;
