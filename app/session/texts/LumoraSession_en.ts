<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>LumoraSession</name>
    <message>
        <source>Quorvia Video Translator</source>
        <translation>Quorvia Video Translator</translation>
    </message>
    <message>
        <source>Quorvia Voice Translator</source>
        <translation>Quorvia Voice Translator</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>Signed-in devices</source>
        <translation>Signed-in devices</translation>
    </message>
    <message>
        <source>Connection failed, please try again later</source>
        <translation>Connection failed, please try again later</translation>
    </message>
    <message>
        <source>Load more</source>
        <translation>Load more</translation>
    </message>
    <message>
        <source>Signed in</source>
        <translation>Signed in</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>This device</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Sign Out</translation>
    </message>
    <message>
        <source>Sign out this device?</source>
        <translation>Sign out this device?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Authentication failed</source>
        <translation>Authentication failed</translation>
    </message>
    <message>
        <source>Your sign-in cannot be kept on this computer because no keyring is available. Start your desktop's keyring and try again.</source>
        <translation>Your sign-in cannot be kept on this computer because no keyring is available. Start your desktop's keyring and try again.</translation>
    </message>
    <message>
        <source>Your saved sign-in could not be read. Please sign in again.</source>
        <translation>Your saved sign-in could not be read. Please sign in again.</translation>
    </message>
    <message>
        <source>Please sign in again.</source>
        <translation>Please sign in again.</translation>
    </message>
    <message>
        <source>Too many requests right now. Please wait a moment and try again.</source>
        <translation>Too many requests right now. Please wait a moment and try again.</translation>
    </message>
</context>
</TS>
