-- Position (in characters) in the answer text at which the tool was called, so
-- the step card can be shown in the right place of the text.
ALTER TABLE werkzeug_aufrufe ADD COLUMN text_pos INTEGER;
