-- New provider duvavazudi for subscriptions and chats.
-- The CHECKs are widened in the stored table texts: rebuilding abos or chats
-- would mean dropping tables that others reference with ON DELETE CASCADE.
-- The opener raises schema_version afterwards so every connection rereads
-- the texts.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
   SET sql = replace(sql, '''openrouter'', ''engine'')', '''openrouter'', ''engine'', ''duvavazudi'')')
 WHERE type = 'table' AND name IN ('abos', 'chats');
PRAGMA writable_schema=OFF;
