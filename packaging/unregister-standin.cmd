@echo off
rem Removes the stand-in Flash control's registration, if it is this copy's.
regsvr32 /s /u "%~dp0Flash.ocx"
