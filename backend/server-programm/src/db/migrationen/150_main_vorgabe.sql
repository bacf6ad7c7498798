-- Choice made for a task (subscription, thinking level) as JSON, read when its
-- run starts.
ALTER TABLE aufgaben ADD COLUMN vorgabe TEXT;
