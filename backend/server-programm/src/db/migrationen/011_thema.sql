-- Only a light and a dark theme are offered; every other stored choice
-- becomes the dark one.
UPDATE konten SET thema = 'dunkel' WHERE thema NOT IN ('hell', 'dunkel');
