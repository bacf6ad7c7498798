-- The server's watchdog queues its own orders as tasks: quelle also allows
-- 'os-waechter'. The CHECK is widened by editing the stored table text instead
-- of rebuilding aufgaben again; the runner raises the schema version after
-- the commit so that every connection reads the new text.
PRAGMA writable_schema=ON;
UPDATE sqlite_master
SET sql = replace(sql,
                  'quelle IN (''hand'', ''zeitplan'', ''manager'', ''vscode-aufsicht'')',
                  'quelle IN (''hand'', ''zeitplan'', ''manager'', ''vscode-aufsicht'', ''os-waechter'')')
WHERE type = 'table' AND name = 'aufgaben';
PRAGMA writable_schema=OFF;
