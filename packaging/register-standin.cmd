@echo off
rem Registers the stand-in Flash control beside this script as the Shockwave Flash class.
regsvr32 /s "%~dp0flashhost-standin.dll"
if errorlevel 1 (echo registration failed & exit /b 1)
echo registered "%~dp0flashhost-standin.dll"
