-- Attachments of a task as a JSON list; the run hands them to the model at start.
ALTER TABLE aufgaben ADD COLUMN anhaenge TEXT;
