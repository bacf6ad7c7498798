-- Fix attempts of a task (after three it needs the user) and the error of
-- the last attempt.
ALTER TABLE aufgaben ADD COLUMN versuche INTEGER NOT NULL DEFAULT 0;
ALTER TABLE aufgaben ADD COLUMN letzter_fehler TEXT;
