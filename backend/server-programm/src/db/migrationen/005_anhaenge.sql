-- Attachments of a message as JSON list [{pfad, name, art, groesse}].
ALTER TABLE nachrichten ADD COLUMN anhaenge TEXT;
