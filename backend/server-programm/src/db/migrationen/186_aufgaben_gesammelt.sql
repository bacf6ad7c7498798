-- Waiting manager messages folded into one run keep their own row in state
-- 'gesammelt', and a task may carry the choice of its answer in wahl. The CHECK
-- is widened by editing the stored table text, so the rows stay where they are
-- and an older program still opens the file; the runner raises the schema
-- version after the commit. The column comes first: ADD COLUMN writes at the
-- end of the table text as this connection parsed it, which the edit changes.
ALTER TABLE aufgaben ADD COLUMN wahl TEXT;
PRAGMA writable_schema=ON;
UPDATE sqlite_master
SET sql = replace(sql,
                  'zustand IN (''wartet'', ''laeuft'', ''braucht_dich'', ''fertig'', ''fehler'', ''gestoppt'')',
                  'zustand IN (''wartet'', ''laeuft'', ''braucht_dich'', ''gesammelt'', ''fertig'', ''fehler'', ''gestoppt'')')
WHERE type = 'table' AND name = 'aufgaben';
PRAGMA writable_schema=OFF;
