-- Details of a step as JSON: files, check, done-when.
ALTER TABLE lauf_schritte ADD COLUMN details TEXT NOT NULL DEFAULT '{}';
